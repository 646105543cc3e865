/*
 * Declares the abstract calls through which callers manage shares, with the answer coming back
 * through a completion. The completion's type follows the operation: listings give a
 * JSONObjectList, deletions an EmptyResult that carries no record, and the remaining calls a
 * single JSONObject. KorvanaManagerProtocol inherits this interface beside the other areas, so a
 * pure virtual method added here must also be implemented by each concrete manager, test doubles
 * included.
 */
#pragma once

#include <KorvanaAPI/APICompletion.h>
#include <KorvanaAPI/AccessTokenScope.h>
#include <KorvanaAPI/JSON.h>

namespace korvana::api {

/// Share elements ("share"), share links ("sharelink"), shares opened from
/// other accounts ("share/external"), invitations by e-mail, share
/// information and share tokens. Every key of a request comes from the
/// caller; the operations without a scope go with the user's token. No
/// operation returns a cancel handle.
class KorvanaManagerShareProtocol {
public:
    // Virtual so that an implementation destroyed through a pointer to this interface runs its own
    // destructor.
    virtual ~KorvanaManagerShareProtocol() = default;

    virtual void shareElements(const JSONObject& parameters, APICompletion<JSONObjectList> completion) = 0;
    virtual void shareElement(const JSONObject& parameters, APICompletion<JSONObject> completion) = 0;
    virtual void createShareElement(const JSONObject& parameters, APICompletion<JSONObject> completion) = 0;
    virtual void modifyShareElement(const JSONObject& parameters, APICompletion<JSONObject> completion) = 0;
    virtual void deleteShareElement(const JSONObject& parameters, APICompletion<EmptyResult> completion) = 0;
    // The caller picks the token here, unlike in the element calls above, which take no scope.
    virtual void shareInformation(const JSONObject& parameters, AccessTokenScope accessTokenScope,
                                  APICompletion<JSONObject> completion) = 0;
    virtual void shareLinks(const JSONObject& parameters, APICompletion<JSONObjectList> completion) = 0;
    virtual void shareLink(const JSONObject& parameters, APICompletion<JSONObject> completion) = 0;
    virtual void createShareLink(const JSONObject& parameters, APICompletion<JSONObject> completion) = 0;
    virtual void modifyShareLink(const JSONObject& parameters, APICompletion<JSONObject> completion) = 0;
    virtual void deleteShareLink(const JSONObject& parameters, APICompletion<EmptyResult> completion) = 0;
    virtual void inviteToShareViaEmail(const JSONObject& parameters, APICompletion<JSONObject> completion) = 0;
    virtual void inviteToShareLinkViaEmail(const JSONObject& parameters, APICompletion<JSONObject> completion) = 0;
    // Takes no parameters, so a caller cannot narrow the listing through this call and must pick
    // entries from the returned list.
    virtual void externalShares(APICompletion<JSONObjectList> completion) = 0;
    virtual void updateExternalShare(const JSONObject& parameters, APICompletion<JSONObject> completion) = 0;
    // Takes a scope although updateExternalShare does not, so the two calls on an external share
    // may go out with different tokens.
    virtual void deleteExternalShare(const JSONObject& parameters, AccessTokenScope accessTokenScope,
                                     APICompletion<EmptyResult> completion) = 0;
    virtual void sharelinkInfoPOST(const JSONObject& parameters, AccessTokenScope accessTokenScope,
                                   APICompletion<JSONObject> completion) = 0;
    virtual void shareToken(const JSONObject& parameters, APICompletion<JSONObject> completion) = 0;
};

} // namespace korvana::api
